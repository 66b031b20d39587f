"""zenvora.model"""
